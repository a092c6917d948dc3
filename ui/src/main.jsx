import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import { I18nProvider, createI18n, detectLanguage } from './i18n/index.js';
import './styles.css';

const i18n = createI18n(detectLanguage());

createRoot(document.getElementById('root')).render(
  <I18nProvider i18n={i18n}>
    <App />
  </I18nProvider>,
);
