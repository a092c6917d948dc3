import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import App from './App.jsx';
import { createI18n, detectLanguage } from './i18n/index.js';
import './styles.css';

const i18n = createI18n(detectLanguage());

createRoot(document.getElementById('root')).render(
  <I18nextProvider i18n={i18n}>
    <App />
  </I18nextProvider>,
);
